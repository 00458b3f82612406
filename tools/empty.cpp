// Intentionally empty: keeps the test-support library valid before it has sources.
