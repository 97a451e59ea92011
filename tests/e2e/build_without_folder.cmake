# Makes the launcher OUTPUT from the block BLOCK with `tarnwick-pack build`
# and no --folder, so that its folder field is really empty (the default
# folder). The packer's warning about the shared folder is the one expected
# line on standard error and is kept out of the build log; a failure or any
# other output fails the build with all of it.
#
#   cmake -DPACK=<tarnwick-pack> -DBLOCK=<bin> -DSTUB=<stub> -DICON=<ico> -DOUTPUT=<exe> -P build_without_folder.cmake
execute_process(COMMAND "${PACK}" build --block "${BLOCK}" --stub "${STUB}" --icon "${ICON}" -o "${OUTPUT}" --quiet
    RESULT_VARIABLE result ERROR_VARIABLE error)
set(expected "^tarnwick-pack: warning: no --folder: the launcher uses the shared folder \"tarnwick\" under Local AppData,[^\n]*\n$")
if(NOT result EQUAL 0 OR NOT error MATCHES "${expected}")
    message(FATAL_ERROR "tarnwick-pack build of ${OUTPUT} without --folder (exit status ${result}):\n${error}")
endif()
