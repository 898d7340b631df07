# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the -posix
# flavour: its threads give the C++ standard library std::mutex and
# std::thread).  The products are linked statically, so they need no DLL of
# the compiler's at run time, only the system's own.
#
# With NORVEX_WINDOWS_PYTHON (a cache variable, else the environment
# variable of that name) naming the directory of a Windows CPython,
# FindPython takes that interpreter's headers and import library, and asks
# the interpreter itself, through Wine, for what it cannot read from files
# (with policy CMP0190 NEW: -DCMAKE_POLICY_DEFAULT_CMP0190=NEW).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Header-only packages of the build machine (Eigen) serve the target too.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

if(NOT NORVEX_WINDOWS_PYTHON AND DEFINED ENV{NORVEX_WINDOWS_PYTHON})
  set(NORVEX_WINDOWS_PYTHON "$ENV{NORVEX_WINDOWS_PYTHON}")
endif()
if(NORVEX_WINDOWS_PYTHON)
  set(Python_ROOT_DIR "${NORVEX_WINDOWS_PYTHON}" CACHE PATH "" FORCE)
  set(Python_EXECUTABLE "${NORVEX_WINDOWS_PYTHON}/python.exe" CACHE FILEPATH "" FORCE)
  # Outside the compiler's root, so named rather than searched for.
  set(Python_INCLUDE_DIR "${NORVEX_WINDOWS_PYTHON}/include" CACHE PATH "" FORCE)
  file(GLOB _norvex_python_library "${NORVEX_WINDOWS_PYTHON}/libs/python3?*.lib")
  set(Python_LIBRARY "${_norvex_python_library}" CACHE FILEPATH "" FORCE)
  set(PYBIND11_USE_CROSSCOMPILING ON CACHE BOOL "" FORCE)
endif()
