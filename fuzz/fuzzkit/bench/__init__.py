"""The bug benchmark: fuzz/bugbench."""
