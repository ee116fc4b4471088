// The translation unit that the test suites' shared precompiled header is built with.
