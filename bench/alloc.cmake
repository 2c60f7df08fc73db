# alloc_bench: LyrAllocMem/LyrFreeMem pairs against glibc malloc, jemalloc
# and mimalloc. Neither peer may replace the process malloc: jemalloc is
# linked from a copy of its static archive with the standard entry points
# renamed (only mallocx/dallocx are used), mimalloc is opened at run time.
pkg_check_modules(ALLOC_JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
find_package(mimalloc REQUIRED)
find_program(ALLOC_OBJCOPY objcopy REQUIRED)
find_file(ALLOC_JEMALLOC_PIC libjemalloc_pic.a PATHS ${ALLOC_JEMALLOC_LIBDIR} REQUIRED NO_DEFAULT_PATH)

set(alloc_je_renamed ${CMAKE_CURRENT_BINARY_DIR}/libjemalloc_private.a)
set(alloc_je_syms ${CMAKE_CURRENT_BINARY_DIR}/jemalloc_private.syms)
set(alloc_je_names
  malloc free calloc realloc aligned_alloc posix_memalign memalign valloc malloc_usable_size
  _Znwm _ZnwmRKSt9nothrow_t _ZnwmSt11align_val_t _ZnwmSt11align_val_tRKSt9nothrow_t
  _Znam _ZnamRKSt9nothrow_t _ZnamSt11align_val_t _ZnamSt11align_val_tRKSt9nothrow_t
  _ZdlPv _ZdlPvRKSt9nothrow_t _ZdlPvSt11align_val_t _ZdlPvSt11align_val_tRKSt9nothrow_t
  _ZdlPvm _ZdlPvmSt11align_val_t
  _ZdaPv _ZdaPvRKSt9nothrow_t _ZdaPvSt11align_val_t _ZdaPvSt11align_val_tRKSt9nothrow_t
  _ZdaPvm _ZdaPvmSt11align_val_t)
set(alloc_je_map "")
foreach(name IN LISTS alloc_je_names)
  string(APPEND alloc_je_map "${name} jeprivate_${name}\n")
endforeach()
file(WRITE ${alloc_je_syms} "${alloc_je_map}")
add_custom_command(OUTPUT ${alloc_je_renamed}
  COMMAND ${ALLOC_OBJCOPY} --redefine-syms=${alloc_je_syms} ${ALLOC_JEMALLOC_PIC} ${alloc_je_renamed}
  DEPENDS ${ALLOC_JEMALLOC_PIC} ${alloc_je_syms}
  COMMENT "Renaming jemalloc's standard entry points")
add_custom_target(alloc_jemalloc_private DEPENDS ${alloc_je_renamed})

add_executable(alloc_bench ${CMAKE_CURRENT_SOURCE_DIR}/alloc_bench.cpp)
add_dependencies(alloc_bench alloc_jemalloc_private)
target_include_directories(alloc_bench PRIVATE ${ALLOC_JEMALLOC_INCLUDE_DIRS})
target_compile_definitions(alloc_bench PRIVATE LYR_BENCH_MIMALLOC_LIB="$<TARGET_FILE:mimalloc>")
target_link_libraries(alloc_bench PRIVATE lyr_static benchmark::benchmark ${alloc_je_renamed} m ${CMAKE_DL_LIBS} Threads::Threads)
