#include "startup.hpp"

int main() { return zentill::startup::main(); }
