// Loads a library at run time. A bare name ("SelvatMgr") is looked for beside the runtime
// library first, then on the system's search path, with the platform's prefix and suffix.
#pragma once

#include "RuntimeApi.h"

class RUNTIME_API JLibrary {
public:
    explicit JLibrary(const char* name);
    ~JLibrary();
    JLibrary(const JLibrary&) = delete;
    JLibrary& operator=(const JLibrary&) = delete;

    bool isLoaded() const { return m_handle != nullptr; }
    // Address of an exported symbol, or null (also when the library did not load).
    void* resolve(const char* symbol);
    void unload();

private:
    void* m_handle = nullptr;
};
