// Anchor of the kernel-mode layer; the concerns add their own sources.
