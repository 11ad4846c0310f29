// The IUnknown part of the tests' fake COM objects: a reference count that
// deletes the object at zero, and QueryInterface answering with what the
// fake's interface_for gives for an IID.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <atomic>

namespace tervin::win_media::testing {

// A fake implementing the interfaces Is (each derived from IUnknown).
template <typename... Is>
class FakeCom : public Is... {
 public:
  virtual ~FakeCom() = default;
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    *out = interface_for(riid);
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  // The interface riid names (IUnknown included); null when not offered.
  virtual void* interface_for(REFIID riid) = 0;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace tervin::win_media::testing
