// Anchor of the device access library; the concerns add their own sources.
