/*
 * Hashes a message as a stream of bytes and encodes bytes as text. sha1 passes message, padding
 * and length alike through take, which fills one block and has compress fold it into the running
 * hash whenever it is full, so the parts may split anywhere. base64 stands apart and keeps no
 * state.
 */
#include "sha1.hpp"

#include <bit>

namespace {

constexpr std::size_t block_size = 64;

struct sha1_state {
    std::array<std::uint32_t, 5> hash = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::array<std::uint8_t, block_size> block{};
    // Stays below block_size between calls of take, since a full block is compressed at once.
    std::size_t filled = 0;
    std::uint64_t length = 0;  // of the message so far, in bytes
};

void compress(sha1_state& state) {
    std::array<std::uint32_t, 80> words{};
    for (std::size_t word = 0; word < 16; ++word) {
        // Words are big-endian whatever the machine: bytes 61 62 63 80 (hex) become 0x61626380.
        words[word] = (std::uint32_t{state.block[word * 4]} << 24U) |
                      (std::uint32_t{state.block[word * 4 + 1]} << 16U) |
                      (std::uint32_t{state.block[word * 4 + 2]} << 8U) | state.block[word * 4 + 3];
    }
    for (std::size_t word = 16; word < words.size(); ++word) {
        words[word] = std::rotl(words[word - 3] ^ words[word - 8] ^ words[word - 14] ^ words[word - 16], 1);
    }
    // A copy: the rounds work on it while state.hash keeps the old values, to which the results
    // are added at the end.
    auto [a, b, c, d, e] = state.hash;
    for (std::size_t round = 0; round < words.size(); ++round) {
        std::uint32_t mixed = 0;
        std::uint32_t constant = 0;
        if (round < 20) {
            mixed = (b & c) | (~b & d);
            constant = 0x5A827999;
        } else if (round < 40) {
            mixed = b ^ c ^ d;
            constant = 0x6ED9EBA1;
        } else if (round < 60) {
            mixed = (b & c) | (b & d) | (c & d);
            constant = 0x8F1BBCDC;
        } else {
            mixed = b ^ c ^ d;
            constant = 0xCA62C1D6;
        }
        // Unsigned 32-bit addition wraps, which is the modulo 2^32 arithmetic SHA-1 requires.
        const std::uint32_t next = std::rotl(a, 5) + mixed + e + constant + words[round];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = next;
    }
    const std::array<std::uint32_t, 5> added = {a, b, c, d, e};
    for (std::size_t part = 0; part < state.hash.size(); ++part) {
        state.hash[part] += added[part];
    }
    // The old bytes may stay, as all 64 are overwritten before the next compression.
    state.filled = 0;
}

void take(sha1_state& state, std::uint8_t byte) {
    state.block[state.filled++] = byte;
    if (state.filled == block_size) {
        compress(state);
    }
}

}  // namespace

sha1_digest sha1(std::initializer_list<std::string_view> parts) {
    sha1_state state;
    for (const std::string_view part : parts) {
        for (const char byte : part) {
            take(state, static_cast<std::uint8_t>(byte));
        }
        state.length += part.size();
    }
    // A one bit, zeros to 56 bytes of a block, and the length in bits.
    const std::uint64_t bits = state.length * 8;
    take(state, 0x80);
    // Tests for equality, not less, so padding can run over into another block. After 3 bytes and
    // the 0x80, 52 zeros follow; after 60 bytes, 3 zeros complete the block and 56 more go into
    // the next.
    while (state.filled != block_size - 8) {
        take(state, 0);
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
        // The eighth length byte fills the block, so take runs the last compression itself and the
        // hash is final after the loop.
        take(state, static_cast<std::uint8_t>(bits >> static_cast<unsigned>(shift)));
    }
    sha1_digest digest{};
    for (std::size_t byte = 0; byte < digest.size(); ++byte) {
        // Highest byte of each word first: byte 5 of the digest is hash[1] shifted right by 16.
        digest[byte] = static_cast<std::uint8_t>(state.hash[byte / 4] >> (24 - 8 * (byte % 4)));
    }
    return digest;
}

std::size_t base64(std::span<const std::uint8_t> bytes, std::span<char> room) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t length = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t left = bytes.size() - at;
        // Missing bytes count as zero bits, and '=' stands in for the characters they would have
        // filled. The two bytes 4D 61 (hex) form 0x4D6100, giving indexes 19, 22 and 4, so "TWE=".
        // A 20-byte digest takes 28 characters, the last one '='.
        const std::uint32_t group = (std::uint32_t{bytes[at]} << 16U) |
                                    (left > 1 ? std::uint32_t{bytes[at + 1]} << 8U : 0U) |
                                    (left > 2 ? std::uint32_t{bytes[at + 2]} : 0U);
        room[length++] = alphabet[(group >> 18U) & 63U];
        room[length++] = alphabet[(group >> 12U) & 63U];
        room[length++] = left > 1 ? alphabet[(group >> 6U) & 63U] : '=';
        room[length++] = left > 2 ? alphabet[group & 63U] : '=';
    }
    return length;
}
