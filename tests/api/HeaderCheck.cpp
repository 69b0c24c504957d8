// The C++ header alone: it includes what it uses, and a caller's strict warnings find nothing in it.

#include <huffcrypt/huffcrypt.hpp>

const char* huffcryptHeaderCheck() { return huffcrypt::versionString(); }
