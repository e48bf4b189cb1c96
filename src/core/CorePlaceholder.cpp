// Placeholder until the container encoder lands.
