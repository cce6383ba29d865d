// Test support library: PostgreSQL fixture, process harness, network namespaces.
