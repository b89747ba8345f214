// Builds and reads packed containers independently of the engine's own code, for tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ContainerWriterOptions {
  uint32_t scrambled = 1;
  uint32_t compressed = 1;
};

std::vector<uint8_t> container_build(const std::string& data, uint8_t key,
                                     const ContainerWriterOptions& options = {});
// The payload of a container; false when it is not one or does not unpack.
bool container_read(const std::vector<uint8_t>& bytes, uint8_t key, std::string& out);
// The key byte of the file a path names.
uint8_t container_key_for(const char* path);
