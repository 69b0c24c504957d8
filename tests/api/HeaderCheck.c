/* The C header alone: it includes what it uses, and is C99 that a strict caller's warnings find
 * nothing in. */

#include <huffcrypt/huffcrypt.h>

const char* huffcrypt_header_check(void);

const char* huffcrypt_header_check(void) { return huffcrypt_status_name(HUFFCRYPT_OK); }
