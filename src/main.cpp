// The agent's process entry.
#include "startup.h"

int main() { return lumaquill::run_agent(); }
