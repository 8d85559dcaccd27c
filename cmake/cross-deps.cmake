# Dependencies of a cross build, prepared by its script (scripts/lib/cross.sh):
# the header-only libraries through a folder that holds only their include
# trees, FFTW built for the target, under the target names the native build
# gets from find_package and pkg-config.
#
#   varnel_cross_deps(INCLUDE_DIR FFTW_PREFIX)
function(varnel_cross_deps include_dir fftw_prefix)
  add_library(Boost::boost INTERFACE IMPORTED)
  target_include_directories(Boost::boost INTERFACE ${include_dir})

  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${include_dir})

  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  target_include_directories(CLI11::CLI11 INTERFACE ${include_dir})

  add_library(fmt::fmt INTERFACE IMPORTED)
  target_include_directories(fmt::fmt INTERFACE ${include_dir})
  target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

  add_library(PkgConfig::FFTW3F STATIC IMPORTED)
  set_target_properties(PkgConfig::FFTW3F PROPERTIES
    IMPORTED_LOCATION ${fftw_prefix}/lib/libfftw3f.a
    INTERFACE_INCLUDE_DIRECTORIES ${fftw_prefix}/include)
endfunction()
