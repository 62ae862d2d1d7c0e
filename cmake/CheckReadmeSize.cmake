# Fails when README exceeds LIMIT bytes. Run as: cmake -DREADME=<file> -DLIMIT=<bytes> -P CheckReadmeSize.cmake
file(SIZE ${README} size)
if(size GREATER LIMIT)
  message(FATAL_ERROR "${README} is ${size} bytes, more than ${LIMIT}: move details to docs/")
endif()
message(STATUS "${README}: ${size} bytes (at most ${LIMIT})")
