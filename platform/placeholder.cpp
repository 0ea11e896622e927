// Until the first source of this library lands.
