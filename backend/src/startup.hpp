#pragma once

namespace zentill::launcher_entry {

// The process entry: settles the configuration in start-up order, makes the certificates and
// serves until stopped. Returns the process exit code.
int main();

}  // namespace zentill::launcher_entry
