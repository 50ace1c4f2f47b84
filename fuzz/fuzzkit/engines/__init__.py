"""The engines the kit runs, one module each."""
