#pragma once

namespace zentill::startup {

// The process entry: settles the configuration in start-up order, makes the certificates and
// serves until stopped. Returns the process exit code.
int main();

}  // namespace zentill::startup
