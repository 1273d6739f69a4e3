#include "startup.hpp"

int main() { return zentill::launcher_entry::main(); }
