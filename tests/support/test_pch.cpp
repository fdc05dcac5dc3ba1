// Anchor of the tests' precompiled header (tq_test_pch): the target exists to build it once.
