// Placeholder until the format codes land.
