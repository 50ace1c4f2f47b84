"""A fuzzing campaign on one machine or many: fuzz/run.sh."""
