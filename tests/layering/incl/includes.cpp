/*
 * Reaches into serv through this include alone; the function uses nothing from that header.
 */
#include "serv/serv.h"
int fixture_incl() { return 3; }
