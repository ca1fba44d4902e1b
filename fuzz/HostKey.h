#pragma once
// The host key of the harnesses that complete key exchanges: fixed, so that
// every run of an input signs the same way (RSA, 1024 bits to keep each
// exchange cheap).

namespace pellbox::fuzz {

inline constexpr char kHostKey[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXQIBAAKBgQCsWzQ/6q+oDoV2CVIYtBnI8ITCHTqmW33PJcGInSEBETwYHQFh\n"
    "tHfwh9nmRvGRkSH7QDmd8CO+0zrQzYxxDKMyf/lcH7ay3xPbXgq0bqBLr98gFrwk\n"
    "HM8QhwZQfIJ5rOJb2tinbadu7iHTNH8jYq1Hk7m2XQemOCIv3dPq6sEvawIDAQAB\n"
    "AoGAZ36opEzPR5HYsCUup+jVpuROQ6V7h1Ne+1lHmjoIDHUF6dDY+It+je91d6JY\n"
    "Ajns9sr9DgqZ3EdIhQM4dtXI1Fh956vv4j5yn4fEbIczgJ9D8w3YBwCi3VHJ2Cng\n"
    "Pql+WphegDPCCRxvJ6DcZmeCB/XUpFhuEIhN77q0a1G5TcECQQDeD1eTMBo7TkEU\n"
    "3honsPPOL/HYh6484hhOlM8DcG28oA6+QwvK06ObV7lykeqYpxgnaEZFXxY2Jauv\n"
    "62AprfBhAkEAxrMUgdwvLMd7msuo75AnTVXjTDQhMsvqt8gzfyTKixBLhQnC8FyM\n"
    "QJEMpj8qmGmZ/G5OkGSH+lihSuNexX6jSwJBAJXpnaHMk6j+B4ni951cJPxJ+efI\n"
    "kaSgrvA+HhOgTzVMiSeBc/CWOJmi+5uRTuOHyxKvnuEudHxRqjq1mNIKj4ECQQCe\n"
    "VhYBZXQyOsRElgYI4NZwygBWuTO7RsPDr8VZi/fa2SFU4nJ1F0qsKOnrkGphCcWr\n"
    "Yjs41OOGmxnsk0LyHfgBAkBaVkNVxx33r5IbyRm/PuCFsH0fhUwLOioWok0r+zhJ\n"
    "iCedKEtyMLy2rGzMwvD77qQNXfjOAFRzoSn489dAKujk\n"
    "-----END RSA PRIVATE KEY-----\n";

}  // namespace pellbox::fuzz
