// The Windows.Graphics.Capture interfaces window capture uses, declared here
// because the cross toolchain has no usable declarations of them. Only what
// the capture calls is named; methods it never calls keep their vtable slot
// with a placeholder signature of the same size. The run-time entry points
// the capture binds (combase.dll, d3d11.dll) are typed here as well.
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>
#include <eventtoken.h>
#include <hstring.h>
#include <inspectable.h>
#include <roapi.h>

#include <cstdint>

namespace tervin::win_media::wgc {

struct SizeInt32 {
  std::int32_t Width;
  std::int32_t Height;
};

constexpr std::int32_t kPixelFormatB8G8R8A8UIntNormalized = 87;

// {3628E81B-3CAC-4C60-B7F4-23CE0E0C3356}
struct IGraphicsCaptureItemInterop : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid, void** result) = 0;
};

// {A9B3D012-3DF2-4EE3-B8D1-8695F457D3C1}
struct IDirect3DDxgiInterfaceAccess : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** p) = 0;
};

// {A37624AB-8D5F-4650-9D3E-9EAE3D9BC670}
struct IDirect3DDevice : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
};

// {79C3F95B-31F7-4EC2-A464-632EF5D30760}
struct IGraphicsCaptureItem : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Closed(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) = 0;
};

// {FA50C623-38DA-4B32-ACF3-FA9734AD800E}. The surface is an IDirect3DSurface,
// reached only through IDirect3DDxgiInterfaceAccess.
struct IDirect3D11CaptureFrame : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Surface(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(std::int64_t* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* value) = 0;
};

// {814E42A9-F70F-4AD7-939B-FDDCC6EB880D}
struct IGraphicsCaptureSession : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

// {2C39AE40-7D2E-5044-804E-8B6799D4CF9E}
struct IGraphicsCaptureSession2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
};

// {24EB6D22-1975-422E-82E7-780DBD8DDF24}
struct IDirect3D11CaptureFramePool : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Recreate(IDirect3DDevice* device, std::int32_t pixel_format,
                                             std::int32_t buffers, SizeInt32 size) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item,
                                                         IGraphicsCaptureSession** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable** value) = 0;
};

// {589B103F-6BBC-5DF5-A991-02E28B3B66D5}
struct IDirect3D11CaptureFramePoolStatics2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IDirect3DDevice* device, std::int32_t pixel_format,
                                                       std::int32_t buffers, SizeInt32 size,
                                                       IDirect3D11CaptureFramePool** result) = 0;
};

// {30D5A829-7FA4-4026-83BB-D75BAE4EA99E}
struct IClosable : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

inline constexpr IID IID_Inspectable = {
    0xaf86e2e0, 0xb12d, 0x4c6a, {0x9c, 0x5a, 0xd7, 0xaa, 0x65, 0x10, 0x1e, 0x90}};
inline constexpr IID IID_IGraphicsCaptureItemInterop = {
    0x3628e81b, 0x3cac, 0x4c60, {0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56}};
inline constexpr IID IID_IDirect3DDxgiInterfaceAccess = {
    0xa9b3d012, 0x3df2, 0x4ee3, {0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1}};
inline constexpr IID IID_IDirect3DDevice = {
    0xa37624ab, 0x8d5f, 0x4650, {0x9d, 0x3e, 0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70}};
inline constexpr IID IID_IGraphicsCaptureItem = {
    0x79c3f95b, 0x31f7, 0x4ec2, {0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60}};
inline constexpr IID IID_IDirect3D11CaptureFrame = {
    0xfa50c623, 0x38da, 0x4b32, {0xac, 0xf3, 0xfa, 0x97, 0x34, 0xad, 0x80, 0x0e}};
inline constexpr IID IID_IGraphicsCaptureSession = {
    0x814e42a9, 0xf70f, 0x4ad7, {0x93, 0x9b, 0xfd, 0xdc, 0xc6, 0xeb, 0x88, 0x0d}};
inline constexpr IID IID_IGraphicsCaptureSession2 = {
    0x2c39ae40, 0x7d2e, 0x5044, {0x80, 0x4e, 0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e}};
inline constexpr IID IID_IDirect3D11CaptureFramePool = {
    0x24eb6d22, 0x1975, 0x422e, {0x82, 0xe7, 0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24}};
inline constexpr IID IID_IDirect3D11CaptureFramePoolStatics2 = {
    0x589b103f, 0x6bbc, 0x5df5, {0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5}};
inline constexpr IID IID_IClosable = {
    0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}};

// The four entry points bound at run time.
using RoInitializeFn = HRESULT(WINAPI*)(RO_INIT_TYPE type);
using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING class_id, REFIID iid, void** factory);
using WindowsCreateStringReferenceFn = HRESULT(WINAPI*)(PCWSTR source, UINT32 length, HSTRING_HEADER* header,
                                                         HSTRING* string);
using CreateDirect3D11DeviceFromDXGIDeviceFn = HRESULT(WINAPI*)(IDXGIDevice* dxgi_device,
                                                                IInspectable** graphics_device);

struct EntryPoints {
  RoInitializeFn ro_initialize = nullptr;
  RoGetActivationFactoryFn ro_get_activation_factory = nullptr;
  WindowsCreateStringReferenceFn windows_create_string_reference = nullptr;
  CreateDirect3D11DeviceFromDXGIDeviceFn create_d3d11_device_from_dxgi = nullptr;
};

}  // namespace tervin::win_media::wgc
