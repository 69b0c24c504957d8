#ifndef HUFFCRYPT_TESTS_CAPI_CASES_H
#define HUFFCRYPT_TESTS_CAPI_CASES_H

/* The C API driven from C99 (CApiCases.c) the way a C caller drives it: counting, encoding and
 * decoding in pieces through the handles, whole pairs, and calls with a NULL pointer. The tests
 * (CApiTest.cpp) call these and compare what they give with the reference encoder. Every call
 * returns the first status that was not HUFFCRYPT_OK, with its message in error. */

#include <stddef.h>
#include <stdint.h>

#include <huffcrypt/huffcrypt.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes handed to a sink, joined in memory from malloc. The sink asks the call to stop
 * (returns nonzero) at the first piece that would take it past limit bytes. */
typedef struct capi_buffer {
    uint8_t* bytes;
    size_t size;
    size_t capacity;
    size_t limit;
    int stopped;                /* whether the sink asked to stop */
    size_t calls_after_stopped; /* how often it was called after it asked */
} capi_buffer;

/* An empty buffer with the given limit (SIZE_MAX: none). */
capi_buffer capi_buffer_with_limit(size_t limit);
void capi_buffer_free(capi_buffer* buffer);

/* The sink that joins bytes into a capi_buffer (its context). */
int capi_buffer_sink(void* context, const uint8_t* bytes, size_t size);

/* The counts of input[0 .. size), added in pieces of piece_size bytes (0: at once). */
void capi_count(const uint8_t* input, size_t size, size_t piece_size, uint64_t counts[256]);

/* The encoding of input[0 .. size) under the code of counts, written to the encoder in pieces of
 * piece_size bytes (0: at once), into out. */
huffcrypt_status capi_encode_counted(const uint64_t counts[256], const uint8_t* input, size_t size, size_t piece_size,
                                     const huffcrypt_settings* settings, capi_buffer* out, huffcrypt_error* error);

/* The encoding's length under the code of counts (huffcrypt_code_output_bytes), or UINT64_MAX
 * when there is no such code. */
uint64_t capi_output_bytes(const uint64_t counts[256]);

/* Counts input, then encodes it: both in pieces of piece_size bytes. */
huffcrypt_status capi_encode(const uint8_t* input, size_t size, size_t piece_size, const huffcrypt_settings* settings,
                             capi_buffer* out, huffcrypt_error* error);

/* The decoding of encoded[0 .. size) under the code of counts, written to the decoder in pieces
 * of piece_size bytes (0: at once), on threads threads, into out. */
huffcrypt_status capi_decode(const uint64_t counts[256], const uint8_t* encoded, size_t size, size_t piece_size,
                             unsigned threads, const huffcrypt_settings* settings, capi_buffer* out, huffcrypt_error* error);

/* A pair as huffcrypt_encode_pair makes it; capi_pair_free releases it (and takes NULLs). */
typedef struct capi_pair {
    uint8_t* encoded;
    size_t encoded_size;
    char* counts_file;
} capi_pair;

huffcrypt_status capi_encode_pair(const uint8_t* input, size_t size, const huffcrypt_settings* settings, unsigned threads,
                                  capi_pair* pair, huffcrypt_error* error);
void capi_pair_free(capi_pair* pair);

/* The bytes of the pair encoded[0 .. encoded_size) with the counts file counts_file[0 ..
 * counts_file_size), into out. */
huffcrypt_status capi_decode_pair(const uint8_t* encoded, size_t encoded_size, const char* counts_file,
                                  size_t counts_file_size, const huffcrypt_settings* settings, unsigned threads,
                                  capi_buffer* out, huffcrypt_error* error);

/* Calls of the API with one pointer NULL (or a thread count past the most), each with every
 * other argument valid: how many there are, the name of each, and the status of one. */
size_t capi_null_case_count(void);
const char* capi_null_case_name(size_t which);
huffcrypt_status capi_null_case(size_t which, huffcrypt_error* error);

#ifdef __cplusplus
}
#endif

#endif
