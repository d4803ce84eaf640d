# Lays out the two browser extensions in OUTPUT: "extension" for Chromium-based browsers as it is
# in SOURCE/extension, and "extension-firefox" made of the same files with Firefox's manifest
# from SOURCE/extension-firefox in place of Chromium's manifest and service worker.
file(REMOVE_RECURSE ${OUTPUT}/extension ${OUTPUT}/extension-firefox)
file(COPY ${SOURCE}/extension/ DESTINATION ${OUTPUT}/extension)
file(COPY ${SOURCE}/extension/ DESTINATION ${OUTPUT}/extension-firefox
     PATTERN manifest.json EXCLUDE PATTERN sw.js EXCLUDE)
file(COPY ${SOURCE}/extension-firefox/ DESTINATION ${OUTPUT}/extension-firefox)
