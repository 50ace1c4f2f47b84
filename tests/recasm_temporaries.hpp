#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The temporary files of recasm's replacements in directory `d`.
inline std::vector<std::filesystem::path> recasm_temporaries(const std::string& d) {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(d))
        if (e.path().filename().string().find(".recasm-") != std::string::npos) found.push_back(e.path());
    return found;
}
