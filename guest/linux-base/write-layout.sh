#!/usr/bin/env bash
# Writes a one-layer OCI image layout from a root tree's tar: the layer zstd-compressed, an image
# configuration for linux/amd64 whose environment has the usual PATH, its manifest, and an index
# whose one entry carries the full reference as its "org.opencontainers.image.ref.name".
#
#   write-layout.sh ROOTFS.tar LAYOUT-DIR REFERENCE
set -euo pipefail

tarball="$1"
layout="$2"
reference="$3"

mkdir -p "$layout/blobs/sha256"
blobs="$layout/blobs/sha256"

# Moves file $1 into the blobs under its digest; prints the digest's hex.
store_blob() {
  local hex
  hex="$(sha256sum "$1" | cut -d' ' -f1)"
  mv "$1" "$blobs/$hex"
  echo "$hex"
}

size_of() { stat -c %s "$blobs/$1"; }

diff_id="$(sha256sum "$tarball" | cut -d' ' -f1)"
# Every container test unpacks the image, whose agent tools are most of its size: zstd takes a
# second where gzip takes several, at about the same size.
zstd -q -T0 -10 -c "$tarball" >"$layout/layer.tmp"
layer="$(store_blob "$layout/layer.tmp")"

created="$(date -u -d "@${SOURCE_DATE_EPOCH:-$(stat -c %Y "$tarball")}" +%Y-%m-%dT%H:%M:%SZ)"
printf '%s' "{\"created\":\"$created\",\"architecture\":\"amd64\",\"os\":\"linux\",\
\"config\":{\"Env\":[\"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"],\
\"Cmd\":[\"/bin/bash\"],\"WorkingDir\":\"/\"},\
\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[\"sha256:$diff_id\"]},\
\"history\":[{\"created\":\"$created\",\"created_by\":\"guest/linux-base/build.sh\"}]}" >"$layout/config.tmp"
config="$(store_blob "$layout/config.tmp")"

printf '%s' "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\
\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"sha256:$config\",\"size\":$(size_of "$config")},\
\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+zstd\",\"digest\":\"sha256:$layer\",\"size\":$(size_of "$layer")}]}" \
  >"$layout/manifest.tmp"
manifest="$(store_blob "$layout/manifest.tmp")"

printf '%s' "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\
\"manifests\":[{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"sha256:$manifest\",\
\"size\":$(size_of "$manifest"),\"platform\":{\"architecture\":\"amd64\",\"os\":\"linux\"},\
\"annotations\":{\"org.opencontainers.image.ref.name\":\"$reference\"}}]}" >"$layout/index.json"
printf '%s' '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
