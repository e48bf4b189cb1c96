# zelk_codec_libraries: the image codec libraries (libjpeg, libpng, libtiff
# with the codecs it uses, giflib, libdeflate, zlib) as one link target.
#
# With ZELK_STATIC_CODECS (the default) their static archives are linked
# into the programs where every one of them is installed, and the shared
# libraries otherwise. Linked in, their code reaches its thread-local data
# directly instead of through the dynamic linker (libjpeg-turbo asks for
# its SIMD flags at every block row: 1% of the time of a JPEG conversion),
# and a program has a dozen fewer libraries to map and relocate at start.
option(ZELK_STATIC_CODECS "Link the image codec libraries' static archives where they are installed" ON)

add_library(zelk_codec_libraries INTERFACE)

set(_zelk_codec_archives "")
if(ZELK_STATIC_CODECS)
  # The archives and the system libraries they need, in link order, as
  # pkg-config gives them for static linking; giflib has no pkg-config file.
  pkg_check_modules(ZELK_CODECS QUIET libtiff-4 libpng16 libjpeg libdeflate zlib)
  set(_zelk_system_libraries m pthread dl rt c stdc++)
  set(_zelk_missing "")
  if(ZELK_CODECS_FOUND)
    # Repeats kept: an archive has to follow every one that uses it.
    foreach(_name gif ${ZELK_CODECS_STATIC_LIBRARIES})
      if(_name IN_LIST _zelk_system_libraries)
        continue()
      endif()
      find_library(ZELK_ARCHIVE_${_name} NAMES lib${_name}.a HINTS ${ZELK_CODECS_STATIC_LIBRARY_DIRS})
      if(ZELK_ARCHIVE_${_name})
        list(APPEND _zelk_codec_archives ${ZELK_ARCHIVE_${_name}})
      else()
        list(APPEND _zelk_missing lib${_name}.a)
      endif()
    endforeach()
  else()
    set(_zelk_missing "the pkg-config files")
  endif()
  if(_zelk_missing)
    message(STATUS "Codec libraries linked as shared libraries (no static archive of: ${_zelk_missing})")
    set(_zelk_codec_archives "")
  endif()
endif()

if(_zelk_codec_archives)
  message(STATUS "Codec libraries linked statically")
  target_include_directories(zelk_codec_libraries INTERFACE ${ZELK_CODECS_STATIC_INCLUDE_DIRS}
                             ${GIF_INCLUDE_DIRS})
  target_link_libraries(zelk_codec_libraries INTERFACE ${_zelk_codec_archives} m Threads::Threads)
  # Their symbols stay inside the program: Qt's libraries keep to their own
  # shared zlib, libpng and libjpeg instead of binding to these copies. These
  # archives only, named one by one: with ALL, a sanitizer runtime linked as
  # an archive (clang's, for the fuzz targets) would hide its malloc and
  # operator delete from the shared libraries, and libstdc++ would free what
  # it allocated with the C library's free.
  set(_zelk_archive_names "")
  foreach(_archive ${_zelk_codec_archives})
    get_filename_component(_archive_name ${_archive} NAME)
    list(APPEND _zelk_archive_names ${_archive_name})
  endforeach()
  list(REMOVE_DUPLICATES _zelk_archive_names)
  list(JOIN _zelk_archive_names ":" _zelk_archive_names)
  target_link_options(zelk_codec_libraries INTERFACE "LINKER:--exclude-libs,${_zelk_archive_names}")
else()
  target_link_libraries(zelk_codec_libraries INTERFACE PNG::PNG JPEG::JPEG TIFF::TIFF GIF::GIF ZLIB::ZLIB
                        PkgConfig::LIBDEFLATE)
endif()
