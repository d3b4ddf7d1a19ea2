# The GPU backend ("cudnn", "cudnn-fp16") needs nvcc, the CUDA runtime,
# cuBLAS and cuDNN. TORVEX_CUDA is on by default and takes effect only when
# all of them are found; otherwise the backend is left out with one configure
# message and everything else builds as before. TORVEX_WITH_CUDA tells the
# rest of the build whether the backend is in.
option(TORVEX_CUDA "Build the GPU backend when the CUDA toolkit is found" ON)
set(TORVEX_WITH_CUDA OFF)

if(TORVEX_CUDA)
  # The toolkit's usual home, for machines that do not put nvcc on PATH.
  set(TORVEX_CUDA_HOME "/usr/local/cuda" CACHE PATH "Where to look for the CUDA toolkit")
  # check_language tries the compiler in a scratch project (a broken
  # toolkit then only leaves the backend out); it reads CUDACXX.
  if(NOT DEFINED CMAKE_CUDA_COMPILER AND NOT DEFINED ENV{CUDACXX})
    find_program(TORVEX_NVCC nvcc HINTS ${TORVEX_CUDA_HOME}/bin)
    if(TORVEX_NVCC)
      set(ENV{CUDACXX} ${TORVEX_NVCC})
    endif()
  endif()
  include(CheckLanguage)
  check_language(CUDA)

  set(torvex_cuda_missing "")
  if(NOT CMAKE_CUDA_COMPILER)
    set(torvex_cuda_missing "no CUDA compiler (nvcc)")
  else()
    # Turing code, Ampere code and its PTX keep nvcc time low; newer devices
    # compile the PTX when the program starts. Override with
    # -DCMAKE_CUDA_ARCHITECTURES=...
    if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
      set(CMAKE_CUDA_ARCHITECTURES "75-real;80")
    endif()
    enable_language(CUDA)
    find_package(CUDAToolkit QUIET)
    if(NOT CUDAToolkit_FOUND OR NOT TARGET CUDA::cudart OR NOT TARGET CUDA::cublas)
      set(torvex_cuda_missing "no CUDA runtime or cuBLAS")
    else()
      find_path(TORVEX_CUDNN_INCLUDE_DIR cudnn.h
                HINTS ${CUDAToolkit_INCLUDE_DIRS} ${TORVEX_CUDA_HOME}/include)
      find_library(TORVEX_CUDNN_LIBRARY cudnn
                   HINTS ${CUDAToolkit_LIBRARY_DIR} ${TORVEX_CUDA_HOME}/lib64
                         ${TORVEX_CUDA_HOME}/lib)
      if(NOT TORVEX_CUDNN_INCLUDE_DIR OR NOT TORVEX_CUDNN_LIBRARY)
        set(torvex_cuda_missing "no cuDNN (cudnn.h and libcudnn)")
      endif()
    endif()
  endif()

  if(torvex_cuda_missing)
    message(STATUS "GPU backend (cudnn, cudnn-fp16) not built: ${torvex_cuda_missing} found; set TORVEX_CUDA_HOME or CMAKE_CUDA_COMPILER to the toolkit")
  else()
    set(TORVEX_WITH_CUDA ON)
    # The lowest architecture the device code is built for: devices below
    # it cannot run the kernels, so the backend does not offer itself there.
    set(TORVEX_CUDA_LOWEST_ARCH 999)
    foreach(arch ${CMAKE_CUDA_ARCHITECTURES})
      string(REGEX MATCH "^[0-9]+" arch_number "${arch}")
      if(arch_number AND arch_number LESS TORVEX_CUDA_LOWEST_ARCH)
        set(TORVEX_CUDA_LOWEST_ARCH ${arch_number})
      endif()
    endforeach()
    if(TORVEX_CUDA_LOWEST_ARCH EQUAL 999)  # "all", "native": assume the default.
      set(TORVEX_CUDA_LOWEST_ARCH 75)
    endif()
    set(CMAKE_CUDA_STANDARD 17)
    set(CMAKE_CUDA_STANDARD_REQUIRED ON)
    add_library(torvex_cudnn_lib UNKNOWN IMPORTED)
    set_target_properties(torvex_cudnn_lib PROPERTIES
      IMPORTED_LOCATION ${TORVEX_CUDNN_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${TORVEX_CUDNN_INCLUDE_DIR})
    message(STATUS "GPU backend (cudnn, cudnn-fp16): CUDA ${CUDAToolkit_VERSION}, architectures ${CMAKE_CUDA_ARCHITECTURES}, ${TORVEX_CUDNN_LIBRARY}")
  endif()
else()
  message(STATUS "GPU backend (cudnn, cudnn-fp16) not built: TORVEX_CUDA is OFF")
endif()
