// Placeholder so that the folder's library exists; replaced as the folder is built.
