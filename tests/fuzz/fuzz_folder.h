// A private temporary folder for a fuzz target whose reader needs files: made once per
// process under /dev/shm (else the temporary folder) and removed when the process ends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The folder's absolute path (made on first use); the working folder does not change.
const std::string& fuzz_folder();
// Writes bytes to a file in the folder and returns its absolute path; aborts when it cannot.
std::string fuzz_write_file(const char* name, const uint8_t* data, size_t size);
