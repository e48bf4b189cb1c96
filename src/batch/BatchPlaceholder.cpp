// Placeholder until the batch drivers land.
