// A network namespace of the test process's own, for tests of programs that use fixed ports.
#pragma once

namespace test {

// Moves the calling thread (and the processes and threads it starts from now on) into a new
// network namespace with only the loopback interface, up. False when the system does not allow
// it (it needs root).
bool IsolateNetwork();

}  // namespace test
