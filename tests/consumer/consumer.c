/* A program outside the tree, built against an installed huffcrypt through its C API: it encodes a
 * small input as a pair, decodes the pair back and compares, then checks that a changed byte of
 * the encoding is refused as tampered. Prints OK and exits 0, or says what failed and exits 1. */

#include <huffcrypt/huffcrypt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failed(const char* call, huffcrypt_status status, const huffcrypt_error* error) {
    fprintf(stderr, "consumer: %s failed (%s): %s\n", call, huffcrypt_status_name(status), error->message);
    return 1;
}

int main(void) {
    static const char text[] = "A small input for a program built against the installed library.\n";
    const uint8_t* input = (const uint8_t*)text;
    /* The size of the array counts the terminating zero byte, so one is taken off and only the
       visible text and its newline are encoded. */
    size_t inputSize = sizeof text - 1;

    huffcrypt_settings settings;
    /* Clearing the whole structure first gives every field other than the key a defined zero
       value. The key words then become 1 to 8. */
    memset(&settings, 0, sizeof settings);
    for (uint32_t word = 0; word < 8; ++word) {
        settings.key[word] = word + 1;
    }

    huffcrypt_error error;
    uint8_t* encoded = NULL;
    size_t encodedSize = 0;
    char* countsFile = NULL;
    huffcrypt_status status =
        huffcrypt_encode_pair(input, inputSize, &settings, 1, &encoded, &encodedSize, &countsFile, &error);
    if (status != HUFFCRYPT_OK) {
        return failed("huffcrypt_encode_pair", status, &error);
    }
    /* The steps below rely on both: strlen reads the counts file, and the tampering indexes into
       the encoding, which needs at least one byte. */
    if (encodedSize == 0 || countsFile == NULL) {
        fprintf(stderr, "consumer: huffcrypt_encode_pair: no encoding or no counts file\n");
        return 1;
    }

    int result = 0;
    uint8_t* output = NULL;
    size_t outputSize = 0;
    status = huffcrypt_decode_pair(encoded, encodedSize, countsFile, strlen(countsFile), &settings, 1, &output,
                                   &outputSize, &error);
    /* The sizes are compared before the bytes, so memcmp runs only when the output is as long as
       the input. */
    if (status != HUFFCRYPT_OK) {
        result = failed("huffcrypt_decode_pair", status, &error);
    } else if (outputSize != inputSize || memcmp(output, input, inputSize) != 0) {
        fprintf(stderr, "consumer: huffcrypt_decode_pair gave %zu bytes, not the %zu encoded\n", outputSize,
                inputSize);
        result = 1;
    }
    /* The second decoding reuses this pointer, so the first buffer is released and the pointer
       cleared beforehand. Otherwise the later free could be handed the same buffer again. */
    huffcrypt_free(output);
    output = NULL;

    /* Tampering is tried only after a correct round trip, so a refusal here can be put down to the
       changed byte. */
    if (result == 0) {
        /* XOR with 1 flips the lowest bit, so the byte differs whatever it held. Half the size is
           a valid index for any nonzero size: 101 bytes give index 50. */
        encoded[encodedSize / 2] ^= 0x01;
        status = huffcrypt_decode_pair(encoded, encodedSize, countsFile, strlen(countsFile), &settings, 1, &output,
                                       &outputSize, &error);
        /* Even a successful decoding is a failure here. The error message is printed only when the
           status is not OK. */
        if (status != HUFFCRYPT_TAMPERED) {
            fprintf(stderr, "consumer: a changed byte of the encoding gave %s, not %s%s%s\n",
                    huffcrypt_status_name(status), huffcrypt_status_name(HUFFCRYPT_TAMPERED),
                    status == HUFFCRYPT_OK ? "" : ": ", status == HUFFCRYPT_OK ? "" : error.message);
            result = 1;
        }
        huffcrypt_free(output);
    }

    huffcrypt_free(encoded);
    huffcrypt_free(countsFile);
    if (result == 0) {
        printf("OK (huffcrypt %s)\n", huffcrypt_version());
    }
    return result;
}
