#include "app/Decoding.h"


#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/CountsFile.h"
#include "app/Progress.h"
#include "app/RunFiles.h"
#include "cipher/Keystream.h"
#include "encoder/ByteHistogram.h"
#include "encoder/CodeTables.h"
#include "encoder/ParallelEncoder.h"
#include "encoder/PieceDecoder.h"
#include "encoder/WordPacking.h"
#include "files/InputFile.h"
#include "files/OutputFile.h"

namespace huffcrypt {

namespace {

std::string mismatch(const std::string& name, const std::string& what) {
    return name + ": wrong key, IV or counts file (" + what + ")";
}

}  // namespace

bool decodeFile(const std::string& inputPath, const std::string& outputPath, const std::string& countsPath,
                const EnvironmentLookup& environment, const EncodeOptions& options) {
    std::string inputName = inputPath == "-" ? "standard input" : inputPath;
    RunFiles run(inputPath, outputPath, environment, OutputFile::Terminal::kAllowed);
    InputFile& input = *run.input;
    input.readOnlyOnce();
    OutputFile& output = *run.output;
    ByteCounts counts = readCountsFile(countsPath);

    HuffmanTree tree(frequencyTableOf(counts));
    std::optional<std::uint64_t> bits = codeBitsFor(PackedCodeTable(tree.codeTable()), counts);
    if (!bits) throw std::runtime_error(inputName + ": the counts file's code bits overflow 64 bits");
    std::uint64_t codeBits = *bits;
    std::uint64_t expectedBytes = wholeWordBytes(codeBits);
    auto wrongLength = [&](std::uint64_t bytes) {
        return std::runtime_error(inputName + ": " + std::to_string(bytes) + " bytes, but the counts file makes " +
                                  std::to_string(expectedBytes) + ": wrong counts file, or a file cut short or extended");
    };
    if (input.size() != 0 && input.size() != expectedBytes) throw wrongLength(input.size());

    std::uint64_t outputBytes = 0;
    for (std::uint64_t count : counts) outputBytes += count;
    output.reserve(outputBytes);

    Progress::Style style = Progress::styleFor(environment("TERM"));
    style.shown = style.shown && options.progress;
    Progress progress(style);
    progress.startPass(Progress::kOnlyPass, "decoding", input.size());
    auto write = [&](std::span<const std::uint8_t> bytes) { output.write(bytes); };

    std::uint64_t inputBytes = 0;
    if (tree.root() == nullptr || tree.root()->isLeaf()) {
        // No bytes, or one value: there are no code bits, and the counts alone give the bytes.
        inputBytes = input.readAll([](std::span<const std::uint8_t>) {});
        if (inputBytes != 0) throw wrongLength(inputBytes);
        if (tree.root() != nullptr) {
            std::vector<std::uint8_t> repeated(64 * 1024, static_cast<std::uint8_t>(tree.root()->symbol));
            for (std::uint64_t left = counts[static_cast<std::size_t>(tree.root()->symbol)]; left > 0;) {
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, repeated.size()));
                output.write(std::span(repeated).first(take));
                left -= take;
            }
        }
    } else {
        // On this thread, or on decoding threads beside a writer (the reading, the keystream
        // and the checks stay here).
        unsigned threads = options.threads == 1 ? 1 : ParallelEncoder::threadsFor(options.threads);
        PieceDecoder decoder(tree, codeBits, write, threads);
        Keystream keystream(run.key, true);
        std::vector<std::uint32_t> words;
        std::uint8_t partial[4];
        std::size_t partialBytes = 0;  // the start of a word that the next chunk completes
        inputBytes = input.readAll([&](std::span<const std::uint8_t> chunk) {
            progress.advance(chunk.size());
            if (partialBytes + chunk.size() < 4) {
                std::memcpy(partial + partialBytes, chunk.data(), chunk.size());
                partialBytes += chunk.size();
                return;
            }
            // Whole words: decrypted, then decoded as stream bytes.
            words.resize((partialBytes + chunk.size()) / 4);
            auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
            std::memcpy(bytes, partial, partialBytes);
            std::size_t used = words.size() * 4 - partialBytes;
            std::memcpy(bytes + partialBytes, chunk.data(), used);
            partialBytes = chunk.size() - used;
            std::memcpy(partial, chunk.data() + used, partialBytes);
            applyKeystreamToStreamBytes(keystream, words);
            decoder.decode(std::span<const std::uint8_t>(bytes, words.size() * 4));
        });
        if (inputBytes != expectedBytes) throw wrongLength(inputBytes);
        if (!decoder.finish()) throw std::runtime_error(mismatch(inputName, "the codes do not end where the counts say, followed by 0 bits"));
        if (decoder.decodedCounts() != counts) throw std::runtime_error(mismatch(inputName, "the decoded bytes have other counts"));
    }
    input.checkUnchanged();
    output.commit(options.durable);
    return output.isStandardOutput();
}

}  // namespace huffcrypt
