// COM for the calling thread for as long as the scope lasts.
#pragma once

#include <objbase.h>

namespace quireline::windows {

// A thread that has COM already (in any apartment) keeps it as it was.
class ComForThread {
 public:
  ComForThread() : result_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComForThread(const ComForThread&) = delete;
  ComForThread& operator=(const ComForThread&) = delete;
  ~ComForThread() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  // COM can be used on this thread: initialised here, or already in another apartment.
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

}  // namespace quireline::windows
