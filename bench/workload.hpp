#pragma once

#include <cstdint>
#include <string>

// Deterministic record streams for benchmarks, made in memory so that
// nothing large is committed. The same seed gives the same bytes everywhere.
enum class workload_kind { integer, character, string, text, mixed, random };

// `count` records of the kind, or `count` random bytes for `random`, which
// are mostly unrecognised types with a few valid records among them.
std::string make_workload(workload_kind kind, uint64_t count, uint64_t seed = 1);

// Parses "integer", "char", "string", "text", "mixed" or "random".
bool parse_workload_kind(const std::string& name, workload_kind* kind);
