// A peer for the end-to-end comparison: encrypts INPUT into OUTPUT with Crypto++'s Rabbit (with
// IV), reading and writing in 256 KiB chunks, as a file tool that only encrypts would.
//   cryptopp_rabbit_file INPUT OUTPUT

#include <crypto++/rabbit.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: cryptopp_rabbit_file INPUT OUTPUT\n");
        return 2;
    }
    int input = open(argv[1], O_RDONLY);
    int output = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (input < 0 || output < 0) {
        std::perror("open");
        return 1;
    }
    CryptoPP::byte key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CryptoPP::byte iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CryptoPP::RabbitWithIV::Encryption cipher;
    cipher.SetKeyWithIV(key, sizeof key, iv, sizeof iv);
    std::vector<CryptoPP::byte> in(256 * 1024), out(in.size());
    while (true) {
        ssize_t count = read(input, in.data(), in.size());
        if (count < 0) {
            std::perror("read");
            return 1;
        }
        if (count == 0) break;
        cipher.ProcessData(out.data(), in.data(), static_cast<std::size_t>(count));
        for (ssize_t done = 0; done < count;) {
            ssize_t written = write(output, out.data() + done, static_cast<std::size_t>(count - done));
            if (written < 0) {
                std::perror("write");
                return 1;
            }
            done += written;
        }
    }
    if (close(output) != 0) {
        std::perror("close");
        return 1;
    }
    std::puts("OK");
    return 0;
}
