/* A shared library under the name of the speech library that reports another version: the service must refuse
 * it before calling anything else in it. */
const char* SherpaOnnxGetVersionStr(void) {
    return "1.9.0";
}
