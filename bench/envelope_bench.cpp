// The envelope on the receiver's path: building, reading and verifying one
// envelope of about 300 bytes, and the digest of such a text. Goal: reading and
// verifying one envelope together in under 10 microseconds on one core.
#include "Message/Digest.h"
#include "Message/Envelope.h"
#include "Message/Reader.h"
#include "Message/Secret.h"
#include "Message/Verify.h"
#include "PellandraIPC.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace pellandra;

// The text holds two lowercase hex digits for each of the envelopeSecretSize bytes, high half
// first. The formula keeps every byte in 1 to 255, so none is zero, and gives the same secret on
// each run: index 0 gives 12, written "0c", and index 7 gives 270 % 255 + 1 = 16, written "10".
std::string benchmarkSecretText() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned index = 0; index < envelopeSecretSize; ++index) {
        const unsigned byte = (index * 37 + 11) % 255 + 1;
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// One stamped envelope of about 300 bytes and the secret that stamped it.
struct Fixture {
    EnvelopeSecret secret;
    std::string from = "benchmark-host";
    std::string to = "benchmark-channel";
    std::string instruction = "PellandraInstruction_Sleep";
    std::string message = "continue with the next job";
    std::string time = "797ba97";
    // Shared by three fields of each record, which therefore point at the same buffer.
    std::string empty;
    std::string hash;
    std::string envelope;
    // The same number as the hex text in time, so verification sees the moment of stamping and
    // doesn't depend on the machine's clock.
    std::int64_t now = 0x797ba97;

    Fixture() {
        if (decodeEnvelopeSecret(benchmarkSecretText(), secret) != SecretProblem::None) {
            std::abort();
        }
        // The digest has to exist before the envelope can carry it, so a first record without a
        // hash is digested and a second one, with the hash, is built into text.
        PellandraMessage unstamped = record(nullptr);
        const OwnedText digest = computeEnvelopeDigest(unstamped, secret);
        hash = digest.get();
        PellandraMessage stamped = record(hash.data());
        const OwnedText built = buildEnvelope(&stamped);
        envelope = built.get();
    }

    // The record borrows the buffers of this object's strings: it is valid only while the fixture
    // lives and those strings stay unchanged.
    PellandraMessage record(char *hashValue) {
        return PellandraMessage{from.data(),    to.data(),    instruction.data(),
                                message.data(), time.data(),  empty.data(),
                                empty.data(),   empty.data(), hashValue};
    }
};

// Built on the first call and then shared by all benchmarks, so set-up stays outside their timed
// loops.
Fixture &fixture() {
    static Fixture instance;
    return instance;
}

// The hash is already in the record, so the time covers building the text and destroying it, but
// not computeEnvelopeDigest.
void BM_BuildEnvelope(benchmark::State &state) {
    Fixture &data = fixture();
    PellandraMessage record = data.record(data.hash.data());
    for (auto _ : state) {
        OwnedText envelope = buildEnvelope(&record);
        benchmark::DoNotOptimize(envelope.get());
    }
    state.SetLabel(std::to_string(data.envelope.size()) + " bytes");
}
BENCHMARK(BM_BuildEnvelope);

void BM_ReadEnvelope(benchmark::State &state) {
    Fixture &data = fixture();
    for (auto _ : state) {
        MessageRecord record = readEnvelope(data.envelope.c_str());
        benchmark::DoNotOptimize(record.get());
    }
    state.SetLabel(std::to_string(data.envelope.size()) + " bytes");
}
BENCHMARK(BM_ReadEnvelope);

void BM_VerifyEnvelope(benchmark::State &state) {
    Fixture &data = fixture();
    const MessageRecord record = readEnvelope(data.envelope.c_str());
    // Checked once before timing, so that a rejected envelope is reported as an error instead of
    // being measured as a verification.
    if (!verifyEnvelope(record.get(), data.now, &data.secret)) {
        state.SkipWithError("the fixture does not verify");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(verifyEnvelope(record.get(), data.now, &data.secret));
    }
}
BENCHMARK(BM_VerifyEnvelope);

// The record is made and destroyed within each iteration, unlike in BM_VerifyEnvelope, which reads
// once and reuses it.
void BM_ReadAndVerifyEnvelope(benchmark::State &state) {
    Fixture &data = fixture();
    for (auto _ : state) {
        MessageRecord record = readEnvelope(data.envelope.c_str());
        benchmark::DoNotOptimize(verifyEnvelope(record.get(), data.now, &data.secret));
    }
}
BENCHMARK(BM_ReadAndVerifyEnvelope);

void BM_DigestText(benchmark::State &state) {
    Fixture &data = fixture();
    for (auto _ : state) {
        OwnedText digest = digestText(data.envelope.c_str());
        benchmark::DoNotOptimize(digest.get());
    }
    // Turns the run into a throughput: 1000 iterations over a 300-byte envelope count as 300000
    // bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data.envelope.size()));
}
BENCHMARK(BM_DigestText);

} // namespace
