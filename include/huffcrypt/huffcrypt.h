#ifndef HUFFCRYPT_H
#define HUFFCRYPT_H

/* The C API of huffcrypt, over the C++ one (huffcrypt.hpp): opaque handles, a status for every
 * call, and a message for every failure. No exception crosses it.
 *
 * Every call that can fail takes a huffcrypt_error* last (NULL: the caller wants the status only)
 * and returns a huffcrypt_status; HUFFCRYPT_OK is 0. A handle is used by one thread at a time;
 * handles share nothing. Memory the library hands out is released with huffcrypt_free. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HUFFCRYPT_C_API __attribute__((visibility("default")))

typedef enum huffcrypt_status {
    HUFFCRYPT_OK = 0,
    HUFFCRYPT_INVALID_ARGUMENT = 1,
    HUFFCRYPT_MALFORMED_COUNTS_FILE = 2,
    HUFFCRYPT_WRONG_KEY = 3,
    HUFFCRYPT_TAMPERED = 4,
    HUFFCRYPT_WRONG_LENGTH = 5,
    HUFFCRYPT_CORRUPT = 6,
    HUFFCRYPT_INPUT_CHANGED = 7,
    HUFFCRYPT_UNAUTHENTICATED = 8,
    HUFFCRYPT_SYSTEM = 9,
    HUFFCRYPT_CALLBACK_FAILED = 10
} huffcrypt_status;

/* A failure: its status and why, as a NUL-terminated text (cut to fit). */
typedef struct huffcrypt_error {
    huffcrypt_status status;
    char message[256];
} huffcrypt_error;

/* The key (key[0] .. key[7]) and the IV (iv[0] = bits 0-31). */
typedef struct huffcrypt_settings {
    uint32_t key[8];
    uint32_t iv[2];
} huffcrypt_settings;

/* Takes bytes the library hands out, in order; returns 0 to go on, anything else to stop the
 * call, which then fails with HUFFCRYPT_CALLBACK_FAILED. */
typedef int (*huffcrypt_sink)(void* context, const uint8_t* bytes, size_t size);

/* "1.0.0". */
HUFFCRYPT_C_API const char* huffcrypt_version(void);

/* A short name of the status ("tampered", ...). */
HUFFCRYPT_C_API const char* huffcrypt_status_name(huffcrypt_status status);

/* Releases memory the library handed out; NULL is allowed. */
HUFFCRYPT_C_API void huffcrypt_free(void* memory);

/* Adds the count of every byte value of bytes[0 .. size) to counts[256]: call it for each piece
 * of an input. */
HUFFCRYPT_C_API void huffcrypt_count_bytes(uint64_t counts[256], const uint8_t* bytes, size_t size);

/* The code of one input, from its counts. */
typedef struct huffcrypt_code huffcrypt_code;
HUFFCRYPT_C_API huffcrypt_status huffcrypt_code_new(const uint64_t counts[256], huffcrypt_code** code,
                                                    huffcrypt_error* error);
/* The encoding's length in bytes. code: a code huffcrypt_code_new made (not NULL). */
HUFFCRYPT_C_API uint64_t huffcrypt_code_output_bytes(const huffcrypt_code* code);
HUFFCRYPT_C_API void huffcrypt_code_free(huffcrypt_code* code);

/* The streaming encoder (one thread): write the input in pieces, then finish. The code must
 * outlive it. */
typedef struct huffcrypt_encoder huffcrypt_encoder;
HUFFCRYPT_C_API huffcrypt_status huffcrypt_encoder_new(const huffcrypt_code* code, const huffcrypt_settings* settings,
                                                       huffcrypt_sink sink, void* context, huffcrypt_encoder** encoder,
                                                       huffcrypt_error* error);
HUFFCRYPT_C_API huffcrypt_status huffcrypt_encoder_write(huffcrypt_encoder* encoder, const uint8_t* bytes, size_t size,
                                                         huffcrypt_error* error);
HUFFCRYPT_C_API huffcrypt_status huffcrypt_encoder_finish(huffcrypt_encoder* encoder, huffcrypt_error* error);
HUFFCRYPT_C_API void huffcrypt_encoder_free(huffcrypt_encoder* encoder);

/* The streaming decoder of an encoding whose counts are known (threads: 1, or more beside a
 * writer thread, which then calls the sink). */
typedef struct huffcrypt_decoder huffcrypt_decoder;
HUFFCRYPT_C_API huffcrypt_status huffcrypt_decoder_new(const huffcrypt_code* code, const huffcrypt_settings* settings,
                                                       unsigned threads, huffcrypt_sink sink, void* context,
                                                       huffcrypt_decoder** decoder, huffcrypt_error* error);
HUFFCRYPT_C_API huffcrypt_status huffcrypt_decoder_write(huffcrypt_decoder* decoder, const uint8_t* bytes, size_t size,
                                                         huffcrypt_error* error);
HUFFCRYPT_C_API huffcrypt_status huffcrypt_decoder_finish(huffcrypt_decoder* decoder, huffcrypt_error* error);
HUFFCRYPT_C_API void huffcrypt_decoder_free(huffcrypt_decoder* decoder);

/* A whole pair in memory: the encoding of input[0 .. size) with a fresh IV and salt, and its
 * counts file (NUL-terminated), both released with huffcrypt_free. threads: 0 one per core. */
HUFFCRYPT_C_API huffcrypt_status huffcrypt_encode_pair(const uint8_t* input, size_t size,
                                                       const huffcrypt_settings* settings, unsigned threads,
                                                       uint8_t** encoded, size_t* encoded_size, char** counts_file,
                                                       huffcrypt_error* error);

/* The bytes of a pair once every check holds (key check, tag, length, codes, counts); released
 * with huffcrypt_free. */
HUFFCRYPT_C_API huffcrypt_status huffcrypt_decode_pair(const uint8_t* encoded, size_t encoded_size,
                                                       const char* counts_file, size_t counts_file_size,
                                                       const huffcrypt_settings* settings, unsigned threads,
                                                       uint8_t** output, size_t* output_size, huffcrypt_error* error);

#ifdef __cplusplus
}
#endif

#endif
