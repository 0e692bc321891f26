// Returns a constant and includes nothing, so it depends on no other directory.
int fixture_plat() { return 2; }
