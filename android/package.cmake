# The Android package (APK), made with Qt for Android. Included from android/CMakeLists.txt only when ANDROID is
# true, after quorvel_android_jni is defined; nothing here is configured or built on the development machines.
#
# What goes into the package:
#   - the main library (quorvel_android_app, from jni/android_main.cpp), which Qt's loader starts in MainActivity;
#   - libquorvel_android_jni.so, with the whole native side and the JNI entry points of the Java classes;
#   - the launcher, built as libquorvel_launcher.so so that it is shipped (and extracted) among the native
#     libraries, where AndroidPlatformServices::LauncherPath looks for it, and the reaper, as libquorvel_reaper.so;
#   - the runtime bundle, as the asset runtime-bundle.zip;
#   - AndroidManifest.xml, the Java classes (java/) and the resources (res/) of this folder.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Qml Quick)

# Qt copies the package source folder into its Gradle project. This one is staged in the build tree, so that the
# C++ sources and tests of android/ stay out of it and the bundle, a build product, can be put among the assets.
set(quorvel_package_dir ${CMAKE_CURRENT_BINARY_DIR}/package-source)
file(COPY ${CMAKE_CURRENT_SOURCE_DIR}/AndroidManifest.xml DESTINATION ${quorvel_package_dir})
file(COPY ${CMAKE_CURRENT_SOURCE_DIR}/java ${CMAKE_CURRENT_SOURCE_DIR}/res DESTINATION ${quorvel_package_dir})
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/build.gradle)
  file(COPY ${CMAKE_CURRENT_SOURCE_DIR}/build.gradle DESTINATION ${quorvel_package_dir})
endif()
file(GLOB_RECURSE quorvel_package_inputs CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/AndroidManifest.xml ${CMAKE_CURRENT_SOURCE_DIR}/java/*.java
  ${CMAKE_CURRENT_SOURCE_DIR}/res/*)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quorvel_package_inputs})

# The runtime bundle (demo-server/CMakeLists.txt packs it, cross-compiled for arm64-v8a) becomes an asset.
set(quorvel_bundle_asset ${quorvel_package_dir}/assets/runtime-bundle.zip)
add_custom_command(
  OUTPUT ${quorvel_bundle_asset}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/bundle/runtime-bundle.zip ${quorvel_bundle_asset}
  DEPENDS demo_server_bundle ${CMAKE_BINARY_DIR}/bundle/runtime-bundle.zip
  COMMENT "Adding the runtime bundle to the package's assets"
  VERBATIM)
add_custom_target(quorvel_android_assets DEPENDS ${quorvel_bundle_asset})

# The launcher is an executable; under a library's name the package installer extracts it with the libraries
# (extractNativeLibs="true" in the manifest, legacy packaging in Gradle), into a folder it may be run from.
set_target_properties(launcher PROPERTIES OUTPUT_NAME "libquorvel_launcher.so" SUFFIX "")
set_target_properties(quorvel-reaper PROPERTIES OUTPUT_NAME "libquorvel_reaper.so" SUFFIX "")

# The main library: main() only. Everything else comes from libquorvel_android_jni.so, which it links to, so that
# the host's process-wide objects exist once; its headers come through the static libraries' usage requirements.
qt_add_executable(quorvel_android_app ${CMAKE_CURRENT_SOURCE_DIR}/jni/android_main.cpp)
target_link_libraries(quorvel_android_app PRIVATE quorvel_android_jni Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick)
target_include_directories(quorvel_android_app PRIVATE
  $<TARGET_PROPERTY:quorvel_android,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:quorvel_app,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(quorvel_android_app PRIVATE QT_NO_KEYWORDS)
add_dependencies(quorvel_android_app quorvel_android_assets launcher quorvel-reaper)

set_target_properties(quorvel_android_app PROPERTIES
  QT_ANDROID_PACKAGE_SOURCE_DIR ${quorvel_package_dir}
  QT_ANDROID_MIN_SDK_VERSION 26
  QT_ANDROID_TARGET_SDK_VERSION 34
  QT_ANDROID_VERSION_NAME ${PROJECT_VERSION}
  QT_ANDROID_VERSION_CODE 1
  # Shipped beside Qt's own libraries; androiddeployqt also finds the JNI library as a dependency of the main one.
  QT_ANDROID_EXTRA_LIBS "$<TARGET_FILE:quorvel_android_jni>;$<TARGET_FILE:launcher>;$<TARGET_FILE:quorvel-reaper>")

# FileProvider comes from AndroidX core (androidx.core:core). Recent Qt Gradle templates already depend on it; with
# one that does not, add `implementation 'androidx.core:core:1.12.0'` to the dependencies of the build.gradle that
# Qt generates in the build tree (android-build/build.gradle) and save it as android/build.gradle: it is staged
# with the package source above, and Qt then uses it instead of its template.
