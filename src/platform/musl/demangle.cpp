// The static router programs' stand-in for the C++ runtime's demangler.
//
// The only caller in the program is the runtime's default terminate handler,
// which names the type of an uncaught exception with it; the agent catches
// what it throws, and turns what it cannot into an error line of its own. The
// runtime's demangler is some 70 KB of code and tables on every router, for a
// name on a path that never runs. With this one linked first, the handler
// prints the type's mangled name instead, as it does whenever demangling fails.
#include <cstddef>

extern "C" char* __cxa_demangle(const char*, char*, std::size_t*, int* status) {
  if (status) *status = -2;  // "not a valid name under the C++ ABI mangling rules"
  return nullptr;
}
