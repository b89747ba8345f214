// Keeps the support library non-empty while it has no fixture builders of its own.
