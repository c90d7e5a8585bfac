/*
 * Points standard error at a pipe while a StderrCapture lives, restoring a saved duplicate of the
 * original on destruction.
 */
#include "Tests/Support/StandardError.h"

#include <unistd.h>

namespace support {

StderrCapture::StderrCapture() : saved_(::dup(STDERR_FILENO)) {
    ::dup2(pipe_.write.get(), STDERR_FILENO);
    setNonBlocking(pipe_.read.get());
}

StderrCapture::~StderrCapture() {
    ::dup2(saved_.get(), STDERR_FILENO);
}

std::string StderrCapture::text() {
    return drain(pipe_.read.get());
}

} // namespace support
