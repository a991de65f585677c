// The agent's process entry.
#include "app/startup.h"

int main() { return lumaquill::run_agent(); }
