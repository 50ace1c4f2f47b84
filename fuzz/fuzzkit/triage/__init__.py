"""Findings replayed, bucketed, stored and reported: fuzz/triage.sh."""
