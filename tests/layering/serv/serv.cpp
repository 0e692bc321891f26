// Returns a constant without including serv.h, which itself declares no functions.
int fixture_serv() { return 1; }
