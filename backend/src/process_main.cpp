/*
 * Runs the launcher entry and returns its result as exit status.
 */
#include "launcher_entry.hpp"

int main() { return zentill::launcher_entry::main(); }
