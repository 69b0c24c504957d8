/* Only C99 and the C API here: this file is compiled as C, with the warnings that a strict C
 * caller's build would have. */

#include "api/CApiCases.h"

#include <stdlib.h>
#include <string.h>

/* Drives the library's C API for the tests and hands results back as plain statuses, counts and
   buffers. The streaming helpers cut their input into pieces, feed them to an encoder or decoder
   built from a code, and collect what comes out through capi_buffer_sink into a capi_buffer, whose
   limit lets a caller make the sink refuse output. The pair helpers wrap the one-call functions,
   whose memory goes back through huffcrypt_free. The second half is a table of calls with one
   argument spoiled, run by index, each on a newly made fixture. An object is released only after
   the last call that uses it. */
capi_buffer capi_buffer_with_limit(size_t limit) {
    capi_buffer buffer = {NULL, 0, 0, limit, 0, 0};
    return buffer;
}

/* The limit survives the reset, so the buffer can be filled again under the same limit. A second
   call is harmless, because bytes is NULL by then and free ignores NULL. */
void capi_buffer_free(capi_buffer* buffer) {
    free(buffer->bytes);
    *buffer = capi_buffer_with_limit(buffer->limit);
}

/* Returns 0 when the bytes were taken and 1 when they were refused. A refusal over the limit is
   remembered in stopped, and calls that come after it are counted, so a test can see whether a
   caller went on after being told to stop. */
int capi_buffer_sink(void* context, const uint8_t* bytes, size_t size) {
    capi_buffer* buffer = (capi_buffer*)context;
    if (buffer->stopped) {
        ++buffer->calls_after_stopped;
        return 1;
    }
    /* Written as a subtraction so that a huge size cannot wrap the sum. size never passes limit,
       so the difference cannot go below zero. A piece that does not fit is refused whole: with a
       limit of 10 and 8 bytes held, a piece of 3 leaves the buffer at 8. */
    if (size > buffer->limit - buffer->size) {
        buffer->stopped = 1;
        return 1;
    }
    if (size > buffer->capacity - buffer->size) {
        /* Capacity starts at 4096 and doubles until the piece fits. With 4000 bytes held in 4096
           and 5000 arriving, 8192 leaves room for only 4192, so it goes on to 16384. */
        size_t capacity = buffer->capacity > 0 ? buffer->capacity : 4096;
        uint8_t* grown;
        while (capacity - buffer->size < size) capacity *= 2;
        grown = (uint8_t*)realloc(buffer->bytes, capacity);
        /* When realloc fails the old block is still valid and still owned by the buffer, which is
           why the result goes through grown first. stopped stays 0 here, since it marks only a
           refusal over the limit. */
        if (grown == NULL) return 1;
        buffer->bytes = grown;
        buffer->capacity = capacity;
    }
    /* An empty piece may come while both pointers are NULL, and memcpy must not be given NULL even
       for zero bytes. */
    if (size > 0) memcpy(buffer->bytes + buffer->size, bytes, size);
    buffer->size += size;
    return 0;
}

/* The size of the piece at `at` of a stream of `size` bytes cut into pieces of piece_size. */
static size_t piece_at(size_t at, size_t size, size_t piece_size) {
    size_t left = size - at;
    /* A piece_size of 0 means everything that is left in one piece. For 10 bytes and a piece_size
       of 4 the pieces are 4, 4 and 2. While at is below size the result is at least 1, so the
       loops that add it to at come to an end. */
    return piece_size == 0 || piece_size > left ? left : piece_size;
}

void capi_count(const uint8_t* input, size_t size, size_t piece_size, uint64_t counts[256]) {
    size_t at = 0;
    /* The size is spelled out because counts is a pointer here, despite the 256 in its
       declaration, so sizeof counts would give the size of a pointer. */
    memset(counts, 0, 256 * sizeof counts[0]);
    /* An empty input is counted too: a call with no bytes adds nothing. */
    huffcrypt_count_bytes(counts, input, 0);
    while (at < size) {
        size_t piece = piece_at(at, size, piece_size);
        huffcrypt_count_bytes(counts, input + at, piece);
        at += piece;
    }
}

/* Builds a code only to ask it for the encoded size, then frees it. UINT64_MAX tells the caller
   that no code could be made from the counts. */
uint64_t capi_output_bytes(const uint64_t counts[256]) {
    huffcrypt_code* code = NULL;
    uint64_t bytes;
    if (huffcrypt_code_new(counts, &code, NULL) != HUFFCRYPT_OK) return UINT64_MAX;
    bytes = huffcrypt_code_output_bytes(code);
    huffcrypt_code_free(code);
    return bytes;
}

/* Takes the counts apart from the input, so a caller can also encode with counts that were not
   taken from these bytes. The first status other than HUFFCRYPT_OK skips the remaining steps and
   is returned, and out keeps whatever the sink had accepted until then. */
huffcrypt_status capi_encode_counted(const uint64_t counts[256], const uint8_t* input, size_t size, size_t piece_size,
                                     const huffcrypt_settings* settings, capi_buffer* out, huffcrypt_error* error) {
    huffcrypt_code* code = NULL;
    huffcrypt_encoder* encoder = NULL;
    size_t at = 0;
    huffcrypt_status status = huffcrypt_code_new(counts, &code, error);
    if (status == HUFFCRYPT_OK) status = huffcrypt_encoder_new(code, settings, capi_buffer_sink, out, &encoder, error);
    while (status == HUFFCRYPT_OK && at < size) {
        size_t piece = piece_at(at, size, piece_size);
        status = huffcrypt_encoder_write(encoder, input + at, piece, error);
        at += piece;
    }
    /* Reached for an empty input too, where the loop makes no write at all. After a failed write
       the encoder is not finished, only freed. */
    if (status == HUFFCRYPT_OK) status = huffcrypt_encoder_finish(encoder, error);
    /* Freed in the reverse order of making, the encoder before the code it was made from. Each
       pointer is still NULL if its step was never reached. */
    if (encoder != NULL) huffcrypt_encoder_free(encoder);
    if (code != NULL) huffcrypt_code_free(code);
    return status;
}

/* Goes over the input twice, first to count it and then to encode it, cut into the same pieces
   both times. */
huffcrypt_status capi_encode(const uint8_t* input, size_t size, size_t piece_size, const huffcrypt_settings* settings,
                             capi_buffer* out, huffcrypt_error* error) {
    uint64_t counts[256];
    capi_count(input, size, piece_size, counts);
    return capi_encode_counted(counts, input, size, piece_size, settings, out, error);
}

/* The counts rebuild the code that the encoding was made with, so they must be the ones used to
   encode. piece_size cuts the encoded bytes, not the output, and threads goes to the decoder
   unchanged. Failures run through the same chain of statuses as in capi_encode_counted. */
huffcrypt_status capi_decode(const uint64_t counts[256], const uint8_t* encoded, size_t size, size_t piece_size,
                             unsigned threads, const huffcrypt_settings* settings, capi_buffer* out, huffcrypt_error* error) {
    huffcrypt_code* code = NULL;
    huffcrypt_decoder* decoder = NULL;
    size_t at = 0;
    huffcrypt_status status = huffcrypt_code_new(counts, &code, error);
    if (status == HUFFCRYPT_OK) status = huffcrypt_decoder_new(code, settings, threads, capi_buffer_sink, out, &decoder, error);
    while (status == HUFFCRYPT_OK && at < size) {
        size_t piece = piece_at(at, size, piece_size);
        status = huffcrypt_decoder_write(decoder, encoded + at, piece, error);
        at += piece;
    }
    if (status == HUFFCRYPT_OK) status = huffcrypt_decoder_finish(decoder, error);
    if (decoder != NULL) huffcrypt_decoder_free(decoder);
    if (code != NULL) huffcrypt_code_free(code);
    return status;
}

/* On success the pair holds memory allocated by the library, which the caller releases with
   capi_pair_free. */
huffcrypt_status capi_encode_pair(const uint8_t* input, size_t size, const huffcrypt_settings* settings, unsigned threads,
                                  capi_pair* pair, huffcrypt_error* error) {
    return huffcrypt_encode_pair(input, size, settings, threads, &pair->encoded, &pair->encoded_size, &pair->counts_file,
                                 error);
}

void capi_pair_free(capi_pair* pair) {
    huffcrypt_free(pair->encoded);
    huffcrypt_free(pair->counts_file);
    /* Cleared so that the pair no longer points to freed memory and a repeated call passes only
       NULL to huffcrypt_free. */
    pair->encoded = NULL;
    pair->encoded_size = 0;
    pair->counts_file = NULL;
}

huffcrypt_status capi_decode_pair(const uint8_t* encoded, size_t encoded_size, const char* counts_file,
                                  size_t counts_file_size, const huffcrypt_settings* settings, unsigned threads,
                                  capi_buffer* out, huffcrypt_error* error) {
    /* Starts as NULL so that the free below has a defined value even if the call fails without
       setting it. */
    uint8_t* output = NULL;
    size_t output_size = 0;
    huffcrypt_status status = huffcrypt_decode_pair(encoded, encoded_size, counts_file, counts_file_size, settings, threads,
                                                    &output, &output_size, error);
    /* The library's output is copied into out through the same sink as the streaming calls, so the
       buffer's limit holds here as well. When the sink refuses, the status is set here and error
       is not filled in to match. */
    if (status == HUFFCRYPT_OK && capi_buffer_sink(out, output, output_size) != 0) status = HUFFCRYPT_CALLBACK_FAILED;
    huffcrypt_free(output);
    return status;
}

/* What every NULL case starts from: a code of "aab", an encoder and a decoder of it, and the
 * outputs of the calls. */
struct fixture {
    uint64_t counts[256];
    huffcrypt_settings settings;
    huffcrypt_code* code;
    huffcrypt_encoder* encoder;
    huffcrypt_decoder* decoder;
    /* Sink context of both the encoder and the decoder, so it has to outlive them. */
    capi_buffer out;
    /* The new_ pointers receive what a case's call creates. They start as NULL, so one that is set
       afterwards is an object that capi_null_case has to free. */
    huffcrypt_code* new_code;
    huffcrypt_encoder* new_encoder;
    huffcrypt_decoder* new_decoder;
    uint8_t* bytes;
    size_t size;
    char* counts_file;
};

static const uint8_t input_aab[3] = {'a', 'a', 'b'};
/* One line for each byte value, written in hexadecimal, with its count: 61 is 'a', twice, and 62
   is 'b', once, which agrees with input_aab. */
static const char counts_file_aab[] = "huffcrypt-counts 1\n61 2\n62 1\n";

/* Each case makes one call and is named after the function and the argument it spoils. That
   argument is NULL, or 65 for a thread count, while no other pointer is NULL, so the outcome can
   be laid to that one argument. */
static huffcrypt_status code_new_counts(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_code_new(NULL, &f->new_code, e);
}
static huffcrypt_status code_new_code(struct fixture* f, huffcrypt_error* e) { return huffcrypt_code_new(f->counts, NULL, e); }
static huffcrypt_status encoder_new_code(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_encoder_new(NULL, &f->settings, capi_buffer_sink, &f->out, &f->new_encoder, e);
}
static huffcrypt_status encoder_new_settings(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_encoder_new(f->code, NULL, capi_buffer_sink, &f->out, &f->new_encoder, e);
}
static huffcrypt_status encoder_new_sink(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_encoder_new(f->code, &f->settings, NULL, &f->out, &f->new_encoder, e);
}
static huffcrypt_status encoder_new_encoder(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_encoder_new(f->code, &f->settings, capi_buffer_sink, &f->out, NULL, e);
}
static huffcrypt_status encoder_write_encoder(struct fixture* f, huffcrypt_error* e) {
    (void)f;
    return huffcrypt_encoder_write(NULL, input_aab, 3, e);
}
static huffcrypt_status encoder_write_bytes(struct fixture* f, huffcrypt_error* e) {
    /* The size stays at 3 so that NULL claims to hold bytes; NULL with a size of 0 would be a
       different case. */
    return huffcrypt_encoder_write(f->encoder, NULL, 3, e);
}
static huffcrypt_status encoder_finish_encoder(struct fixture* f, huffcrypt_error* e) {
    (void)f;
    return huffcrypt_encoder_finish(NULL, e);
}
static huffcrypt_status decoder_new_code(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_decoder_new(NULL, &f->settings, 1, capi_buffer_sink, &f->out, &f->new_decoder, e);
}
static huffcrypt_status decoder_new_settings(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_decoder_new(f->code, NULL, 1, capi_buffer_sink, &f->out, &f->new_decoder, e);
}
static huffcrypt_status decoder_new_sink(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_decoder_new(f->code, &f->settings, 1, NULL, &f->out, &f->new_decoder, e);
}
static huffcrypt_status decoder_new_decoder(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_decoder_new(f->code, &f->settings, 1, capi_buffer_sink, &f->out, NULL, e);
}
static huffcrypt_status decoder_new_threads(struct fixture* f, huffcrypt_error* e) {
    /* No pointer is NULL here: only the thread count differs from the 1 that the other decoder
       cases pass. */
    return huffcrypt_decoder_new(f->code, &f->settings, 65, capi_buffer_sink, &f->out, &f->new_decoder, e);
}
static huffcrypt_status decoder_write_decoder(struct fixture* f, huffcrypt_error* e) {
    (void)f;
    return huffcrypt_decoder_write(NULL, input_aab, 3, e);
}
static huffcrypt_status decoder_write_bytes(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_decoder_write(f->decoder, NULL, 4, e);
}
static huffcrypt_status decoder_finish_decoder(struct fixture* f, huffcrypt_error* e) {
    (void)f;
    return huffcrypt_decoder_finish(NULL, e);
}
static huffcrypt_status encode_pair_input(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_encode_pair(NULL, 3, &f->settings, 1, &f->bytes, &f->size, &f->counts_file, e);
}
static huffcrypt_status encode_pair_settings(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_encode_pair(input_aab, 3, NULL, 1, &f->bytes, &f->size, &f->counts_file, e);
}
static huffcrypt_status encode_pair_encoded(struct fixture* f, huffcrypt_error* e) {
    /* The other outputs still point into the fixture, so anything the call did store there would
       be freed by capi_null_case. */
    return huffcrypt_encode_pair(input_aab, 3, &f->settings, 1, NULL, &f->size, &f->counts_file, e);
}
static huffcrypt_status encode_pair_encoded_size(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_encode_pair(input_aab, 3, &f->settings, 1, &f->bytes, NULL, &f->counts_file, e);
}
static huffcrypt_status encode_pair_counts_file(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_encode_pair(input_aab, 3, &f->settings, 1, &f->bytes, &f->size, NULL, e);
}
static huffcrypt_status encode_pair_threads(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_encode_pair(input_aab, 3, &f->settings, 65, &f->bytes, &f->size, &f->counts_file, e);
}
static huffcrypt_status decode_pair_encoded(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_decode_pair(NULL, 4, counts_file_aab, strlen(counts_file_aab), &f->settings, 1, &f->bytes, &f->size, e);
}
static huffcrypt_status decode_pair_counts_file(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_decode_pair(input_aab, 3, NULL, 10, &f->settings, 1, &f->bytes, &f->size, e);
}
static huffcrypt_status decode_pair_settings(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_decode_pair(input_aab, 3, counts_file_aab, strlen(counts_file_aab), NULL, 1, &f->bytes, &f->size, e);
}
static huffcrypt_status decode_pair_output(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_decode_pair(input_aab, 3, counts_file_aab, strlen(counts_file_aab), &f->settings, 1, NULL, &f->size, e);
}
static huffcrypt_status decode_pair_output_size(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_decode_pair(input_aab, 3, counts_file_aab, strlen(counts_file_aab), &f->settings, 1, &f->bytes, NULL, e);
}
static huffcrypt_status decode_pair_threads(struct fixture* f, huffcrypt_error* e) {
    return huffcrypt_decode_pair(input_aab, 3, counts_file_aab, strlen(counts_file_aab), &f->settings, 65, &f->bytes, &f->size,
                                 e);
}

/* A row's position is the number by which a caller picks the case. The count is taken from the
   table's size, so a new row needs no other change, but a function left out of the table is never
   run. */
static const struct {
    const char* name;
    huffcrypt_status (*call)(struct fixture*, huffcrypt_error*);
} null_cases[] = {
    {"code_new_counts", code_new_counts},
    {"code_new_code", code_new_code},
    {"encoder_new_code", encoder_new_code},
    {"encoder_new_settings", encoder_new_settings},
    {"encoder_new_sink", encoder_new_sink},
    {"encoder_new_encoder", encoder_new_encoder},
    {"encoder_write_encoder", encoder_write_encoder},
    {"encoder_write_bytes", encoder_write_bytes},
    {"encoder_finish_encoder", encoder_finish_encoder},
    {"decoder_new_code", decoder_new_code},
    {"decoder_new_settings", decoder_new_settings},
    {"decoder_new_sink", decoder_new_sink},
    {"decoder_new_decoder", decoder_new_decoder},
    {"decoder_new_65_threads", decoder_new_threads},
    {"decoder_write_decoder", decoder_write_decoder},
    {"decoder_write_bytes", decoder_write_bytes},
    {"decoder_finish_decoder", decoder_finish_decoder},
    {"encode_pair_input", encode_pair_input},
    {"encode_pair_settings", encode_pair_settings},
    {"encode_pair_encoded", encode_pair_encoded},
    {"encode_pair_encoded_size", encode_pair_encoded_size},
    {"encode_pair_counts_file", encode_pair_counts_file},
    {"encode_pair_65_threads", encode_pair_threads},
    {"decode_pair_encoded", decode_pair_encoded},
    {"decode_pair_counts_file", decode_pair_counts_file},
    {"decode_pair_settings", decode_pair_settings},
    {"decode_pair_output", decode_pair_output},
    {"decode_pair_output_size", decode_pair_output_size},
    {"decode_pair_65_threads", decode_pair_threads},
};

size_t capi_null_case_count(void) { return sizeof null_cases / sizeof null_cases[0]; }

const char* capi_null_case_name(size_t which) { return which < capi_null_case_count() ? null_cases[which].name : NULL; }

/* Makes a new fixture for every call, so no case sees what another left behind, and returns the
   status of the spoiled call itself. An index past the end of the table also gives
   HUFFCRYPT_SYSTEM. */
huffcrypt_status capi_null_case(size_t which, huffcrypt_error* error) {
    struct fixture f;
    huffcrypt_status status = HUFFCRYPT_SYSTEM;
    /* The cleanup depends on this: the set-up stops at its first failure, and whatever was not
       made must still be NULL below. */
    memset(&f, 0, sizeof f);
    f.counts['a'] = 2;
    f.counts['b'] = 1;
    /* The zeros from memset would mean a limit of 0, with which the sink refuses every piece that
       is not empty. */
    f.out = capi_buffer_with_limit(SIZE_MAX);
    /* A fixture that cannot be made fails the case with HUFFCRYPT_SYSTEM. */
    if (which < capi_null_case_count() && huffcrypt_code_new(f.counts, &f.code, NULL) == HUFFCRYPT_OK &&
        huffcrypt_encoder_new(f.code, &f.settings, capi_buffer_sink, &f.out, &f.encoder, NULL) == HUFFCRYPT_OK &&
        huffcrypt_decoder_new(f.code, &f.settings, 1, capi_buffer_sink, &f.out, &f.decoder, NULL) == HUFFCRYPT_OK) {
        /* Only this call is given error, as the set-up passes NULL, so a message found there comes
           from the case itself. */
        status = null_cases[which].call(&f, error);
    }
    if (f.new_encoder != NULL) huffcrypt_encoder_free(f.new_encoder);
    if (f.new_decoder != NULL) huffcrypt_decoder_free(f.new_decoder);
    if (f.new_code != NULL) huffcrypt_code_free(f.new_code);
    if (f.encoder != NULL) huffcrypt_encoder_free(f.encoder);
    if (f.decoder != NULL) huffcrypt_decoder_free(f.decoder);
    if (f.code != NULL) huffcrypt_code_free(f.code);
    /* These are NULL in cases that make no pair call, so the cleanup relies on huffcrypt_free
       accepting NULL. */
    huffcrypt_free(f.bytes);
    huffcrypt_free(f.counts_file);
    /* Comes last because the encoder and decoder were given this buffer as their sink context. */
    capi_buffer_free(&f.out);
    return status;
}
